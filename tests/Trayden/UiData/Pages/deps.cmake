set(VL_TEST_DEPS trayden_uidata PkgConfig::WEBKIT2GTK PkgConfig::GTK3 platform_gui_leaks)
# JavaScriptCore (in this process for the page scripts' results) would otherwise bind to this
# program's sanitizer-checked copies of inline library code, whose type checks then fail on
# JavaScriptCore's own objects.
target_compile_options(${exe} PRIVATE -fvisibility-inlines-hidden)
