# KESTO_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# KESTO_SANITIZE=thread with ThreadSanitizer. Any report aborts the process, so a
# test that provokes one fails.
if(KESTO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KESTO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTO_SANITIZE must be empty, address or thread")
endif()
