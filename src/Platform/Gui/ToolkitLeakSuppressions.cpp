// Linked into every program that runs the GUI toolkit. In a LeakSanitizer build, GTK, GLib,
// fontconfig, WebKitGTK and their kin keep allocations for the life of the process, which the
// leak check would report at exit; only frames inside those libraries are excused, never ours,
// and of wxWidgets only the stock lists that a start refused by the display leaves behind.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libgtk-3\n"
           "leak:libgdk-3\n"
           "leak:libgdk_pixbuf\n"
           "leak:libglib-2.0\n"
           "leak:libgobject-2.0\n"
           "leak:libgio-2.0\n"
           "leak:libgmodule\n"
           "leak:libfontconfig\n"
           "leak:libpango\n"
           "leak:libcairo\n"
           "leak:libharfbuzz\n"
           "leak:libatk\n"
           "leak:libepoxy\n"
           "leak:libX11\n"
           "leak:libEGL\n"
           "leak:libGL\n"
           "leak:libnotify\n"
           "leak:libdbus\n"
           "leak:libsoup\n"
           "leak:libwebkit2gtk\n"
           "leak:libjavascriptcoregtk\n"
           "leak:wxInitializeStockLists\n";
}
