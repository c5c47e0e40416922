set(VL_TEST_DEPS keelhold_core platform_registry)
# The polling monitor judges every process of the machine within bounded waits: beside a full
# parallel run it falls behind the machine's thousands of starts. One at a time, alone.
set(VL_TEST_SERIAL ON)
