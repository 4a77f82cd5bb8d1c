option(KELVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KELVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation confuses GCC's flow analysis: false alarms inside
    # libstdc++ (std::regex, std::function) would stop a -Werror build.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
