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

# ThreadSanitizer: a build of its own (it cannot be combined with the above).
# Only the libraries and tests of the threads' shared state are built with it.
option(KELVANE_TSAN "Build with ThreadSanitizer" OFF)
if(KELVANE_TSAN)
  if(KELVANE_SANITIZE)
    message(FATAL_ERROR "KELVANE_TSAN and KELVANE_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
