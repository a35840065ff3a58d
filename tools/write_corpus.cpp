// Developer entry point: writes the defect corpus (STL and PLY files and a
// manifest.json of expectations) to a folder, for test and benchmark runs outside
// the application. The application's own command line never starts it.
//
//   write_corpus --out FOLDER [--large]
//
// Exit status: 0 when written, 2 on a usage error, 1 when writing failed (files
// already written stay).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrik/corpus.h"

namespace {

// A small command-line parser with generated usage and help. Options are long
// ("--name"), either flags or taking one value ("--name VALUE" or "--name=VALUE").
class _OptionParser {
 public:
  _OptionParser(std::string program, std::string description)
      : program_(std::move(program)), description_(std::move(description)) {}

  void add_value(std::string name, std::string help, bool required) {
    options_.push_back({std::move(name), std::move(help), /*takes_value=*/true, required});
  }
  void add_flag(std::string name, std::string help) {
    options_.push_back({std::move(name), std::move(help), /*takes_value=*/false, false});
  }

  // The given values by option name ("" for a flag that is present). Prints the
  // help and ends the program with status 0 for -h/--help; prints the usage and an
  // error and ends it with status 2 on a usage error.
  std::map<std::string, std::string> parse(int argc, char** argv) const {
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        std::cout << help();
        std::exit(0);
      }
      std::optional<std::string> inline_value;
      if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
        inline_value = std::string(arg.substr(eq + 1));
        arg = arg.substr(0, eq);
      }
      const Option* option = find(arg);
      if (!option) fail("unrecognized argument: " + std::string(argv[i]));
      if (!option->takes_value) {
        if (inline_value) fail("argument " + option->name + ": ignored explicit argument '" + *inline_value + "'");
        values[option->name] = "";
      } else if (inline_value) {
        values[option->name] = *inline_value;
      } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("-")) {
        values[option->name] = argv[++i];
      } else {
        fail("argument " + option->name + ": expected one argument");
      }
    }
    std::string missing;
    for (const Option& option : options_)
      if (option.required && !values.contains(option.name)) missing += (missing.empty() ? "" : ", ") + option.name;
    if (!missing.empty()) fail("the following arguments are required: " + missing);
    return values;
  }

 private:
  struct Option {
    std::string name;
    std::string help;
    bool takes_value;
    bool required;
  };

  // "--out" → "OUT": the placeholder of an option's value.
  static std::string metavar(const Option& option) {
    std::string text = option.name.substr(2);
    for (char& c : text) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  static std::string spelled(const Option& option) {
    return option.takes_value ? option.name + " " + metavar(option) : option.name;
  }

  const Option* find(std::string_view name) const {
    for (const Option& option : options_)
      if (option.name == name) return &option;
    return nullptr;
  }

  std::string usage() const {
    std::string text = "usage: " + program_ + " [-h]";
    for (const Option& option : options_)
      text += option.required ? " " + spelled(option) : " [" + spelled(option) + "]";
    return text + "\n";
  }

  std::string help() const {
    std::vector<std::pair<std::string, std::string>> rows = {{"-h, --help", "show this help message and exit"}};
    for (const Option& option : options_) rows.emplace_back(spelled(option), option.help);
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string text = usage() + "\n" + description_ + "\n\noptions:\n";
    for (const auto& [left, right] : rows) text += "  " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
    return text;
  }

  [[noreturn]] void fail(const std::string& message) const {
    std::cerr << usage() << program_ << ": error: " << message << "\n";
    std::exit(2);
  }

  std::string program_;
  std::string description_;
  std::vector<Option> options_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "write_corpus";
  _OptionParser parser(program, "A reproducible corpus of scanner-like meshes with known defects.");
  parser.add_value("--out", "folder to write the corpus to", /*required=*/true);
  parser.add_flag("--large", "also write 1M and 5M scans");
  const auto options = parser.parse(argc, argv);
  try {
    const std::filesystem::path manifest = tovrik::write_corpus(options.at("--out"), options.contains("--large"));
    std::cout << manifest.string() << "\n";
  } catch (const std::exception& error) {
    std::cerr << program << ": error: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
