# The Windows build (cross-compiled, see cmake/mingw-w64-x86_64.cmake):
# every program is linked statically, so that it runs without the MinGW
# run-time DLLs, on Windows and under Wine alike.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 7 and later: the API level that the serial and registry calls need.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
