# Build settings shared by the engine and the program. They live here and in
# the generated header only; nothing logs or prints them.
set(TANDREL_FILE_KEY "morva512" CACHE STRING "8-character key of the protected configuration files")
set(TANDREL_LOGIN_PASS_PHRASE "TopazHarborGate" CACHE STRING "Pass phrase of the login-key derivation")
set(TANDREL_DEVICE_SEED_GUARD "0x5A3C" CACHE STRING "16-bit device-seed guard constant")
set(TANDREL_FILE_VERSION "1.0.0.0" CACHE STRING "Program file version a.b.c.d, recorded in each production record")

string(LENGTH "${TANDREL_FILE_KEY}" _keylen)
if(NOT _keylen EQUAL 8)
  message(FATAL_ERROR "TANDREL_FILE_KEY must be 8 characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
