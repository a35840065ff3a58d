/*
 * Finds resource files by trying the folder beside the program first and the source tree's second.
 */
#include "tovrik/resource_files.h"

#include <system_error>

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace tovrik {

QString resource_path(const QString& name) {
  // Beside the program when installed; in the source tree in a development run.
  QStringList folders;
  // applicationDirPath needs an application object; before one exists only the source tree is
  // searched.
  if (QCoreApplication::instance() != nullptr)
    folders << QCoreApplication::applicationDirPath() + "/resources";
  folders << QStringLiteral(TOVRIK_SOURCE_DIR "/tovrik/resources");
  for (const QString& folder : folders) {
    const QString path = folder + "/" + name;
    if (QFileInfo::exists(path)) return QFileInfo(path).absoluteFilePath();
  }
  // With no match the caller still gets a path, to a file that does not exist.
  return folders.back() + "/" + name;
}

bool packaged_build(const std::filesystem::path& program) {
  std::error_code error;
  // With the error argument a failed lookup yields false instead of an exception.
  return std::filesystem::is_regular_file(program.parent_path() / "resources" / "tovrik.png", error);
}

}  // namespace tovrik
