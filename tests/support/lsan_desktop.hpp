#pragma once
// LeakSanitizer: what the desktop libraries (GTK, WebKitGTK and their kin) keep
// for the life of the process is theirs, not a leak of ours. Include in exactly
// one file of a test binary that loads them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\nleak:libcairo\n"
         "leak:libpango\nleak:libX11\nleak:libatk\nleak:libgio-2\nleak:libharfbuzz\nleak:libdbus\n"
         "leak:libwebkit2gtk\nleak:libjavascriptcore\nleak:libsoup\nleak:libepoxy\nleak:libEGL\nleak:libGL\n";
}
