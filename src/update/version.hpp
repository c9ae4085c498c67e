#pragma once
// The application version, fixed by the build (CMake cache variable
// QH_APP_VERSION); "1.0.0" when the build gives none.
#ifndef QH_APP_VERSION
#define QH_APP_VERSION "1.0.0"
#endif

namespace qh::update {

inline constexpr const char* APP_VERSION = QH_APP_VERSION;

}  // namespace qh::update
