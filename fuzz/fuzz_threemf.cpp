// libFuzzer target: read_3mf on arbitrary input. Every input must end in a result or
// a ThreeMFError; anything else (a crash, another exception, a hang) is a finding.
//
// An input whose first byte is odd is a model part: the rest is packed as
// "3D/3dmodel.model" into a valid package, so that mutations reach the model
// parser instead of failing the archive's checksums. Otherwise the input is the
// package itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "scratch_file.h"
#include "tovrik/threemf.h"
#include "tovrik/zip_archive.h"

namespace {

const std::filesystem::path& input_path() { return tovrik::fuzzing::scratch_file("fuzz_threemf", ".3mf"); }

const char* RELS =
    "<?xml version=\"1.0\"?><Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
    "Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && (data[0] & 1)) {
    tovrik::ZipWriter zip(input_path());
    zip.add("_rels/.rels", RELS, tovrik::ZipMethod::STORED);
    zip.add("3D/3dmodel.model", std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
            tovrik::ZipMethod::STORED);
    zip.close();
  } else {
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    tovrik::read_3mf(input_path());
  } catch (const tovrik::ThreeMFError&) {
  }
  return 0;
}
