#pragma once
// The program's version text: printed by --version, shown by the splash, the
// welcome panel and About, written into saved projects, heading the self-test report.
namespace tovrik {
inline constexpr const char* APP_NAME = "Tovrik";
inline constexpr const char* APP_VERSION = "0.1.1";
}  // namespace tovrik
