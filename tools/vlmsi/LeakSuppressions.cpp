// The host loads the toolkit through the custom-action library. GTK, GLib, fontconfig and
// their kin keep allocations for the life of the process, which the leak checker of a
// sanitizer build would report at exit; only leaks inside those libraries are let pass, and of
// wxWidgets only the stock lists that a start refused by the display leaves behind.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\n"
           "leak:libgdk-3\n"
           "leak:libglib-2.0\n"
           "leak:libgobject-2.0\n"
           "leak:libgio-2.0\n"
           "leak:libfontconfig\n"
           "leak:libpango\n"
           "leak:libcairo\n"
           "leak:libharfbuzz\n"
           "leak:libatk\n"
           "leak:libgdk_pixbuf\n"
           "leak:libX11\n"
           "leak:wxInitializeStockLists\n";
}
