#pragma once
// The application: the Qt application object with its names, number locale, style
// and style sheet, and the main window.
#include <QString>

namespace tovrik {

// The application style sheet.
QString application_style();

// Runs the application with the command line (the program path first) and returns
// the process exit code. --version is answered by the launcher before this.
int main(int argc, char** argv);

}  // namespace tovrik
