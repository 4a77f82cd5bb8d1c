# Warnings everywhere; -Werror where KELVANE_WERROR asks for it (tests and CI).
option(KELVANE_WERROR "Treat compiler warnings as errors" ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra)
  if(KELVANE_WERROR)
    add_compile_options(-Werror)
  endif()
endif()
