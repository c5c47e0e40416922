set(VL_TEST_DEPS trayden_tray vl_wx)
