# The Win32 platform layer, cross-compiled with MinGW-w64 and run under Wine
# on a private virtual desktop. Included from tests/CMakeLists.txt.
add_test(NAME win32_platform_under_wine
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-wine-tests.sh ${CMAKE_BINARY_DIR})
set_tests_properties(win32_platform_under_wine PROPERTIES
  LABELS wine
  # the first run also builds GoogleTest and makes the Wine prefix
  TIMEOUT 600
  RESOURCE_LOCK wine)
