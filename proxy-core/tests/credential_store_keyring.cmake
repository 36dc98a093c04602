if(WIN32)
  return()  # the Windows credential store is tested by credential_store_test itself
endif()
# The credential store against a real Secret Service: a throw-away gnome-keyring on a private
# session bus, started by scripts/with-keyring.sh. Three runs, each with a keyring of its own:
# the unlocked keyring, a keyring whose collection the suite locks, and a bus without any Secret
# Service. The wrapper exits with 77 when no session bus can be started at all.
add_executable(credential_store_keyring ${CMAKE_CURRENT_LIST_DIR}/keyring/credential_store_keyring_main.cpp)
target_link_libraries(credential_store_keyring PRIVATE proxy_core_cloud PkgConfig::LIBSECRET velmor_test_support GTest::gmock GTest::gtest_main)

foreach(run IN ITEMS unlocked locked no_service)
  if(run STREQUAL "unlocked")
    set(wrapper_args "")
    set(filter "UnlockedKeyring.*")
  elseif(run STREQUAL "locked")
    set(wrapper_args "")
    set(filter "LockedKeyring.*")
  else()
    set(wrapper_args "--without-keyring")
    set(filter "NoSecretService.*")
  endif()
  add_test(NAME credential_store_keyring_${run}
           COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/with-keyring.sh ${wrapper_args}
                   $<TARGET_FILE:credential_store_keyring> --gtest_filter=${filter})
  set_tests_properties(credential_store_keyring_${run} PROPERTIES
    TIMEOUT 300 SKIP_RETURN_CODE 77
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/keyring/lsan.supp:fast_unwind_on_malloc=0")
endforeach()
