# What users and hosts meet: the Debian package, the metadata and presets read through lilv and
# lv2info, and renders through real LV2 hosts (lv2file, ecasound, jalv on a JACK server).
set(TAMBERLY_SYSTEM_LV2_DIR /usr/lib/lv2 CACHE PATH "Where the LV2 vocabularies (lv2-dev) are")
set(host_test_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(host_work_dir ${CMAKE_CURRENT_BINARY_DIR}/work)

# The reference the host renders are compared with: the plug-in driven through its descriptor.
if(TAMBERLY_WITH_TOOLS)
  add_executable(tamberly_direct_render DirectRenderMain.cpp DirectRender.cpp)
  target_include_directories(tamberly_direct_render PRIVATE ${TAMBERLY_TEST_SUPPORT_DIR})
  target_link_libraries(tamberly_direct_render PRIVATE tamberly_core tamberly_wav)
  set(wav_env "TAMBERLY_WAV=$<TARGET_FILE:tamberly-wav>"
              "TAMBERLY_DIRECT_RENDER=$<TARGET_FILE:tamberly_direct_render>")
endif()

# Every build packs for its own architecture; the test runs lintian on the package, then unpacks
# and inspects it (and on amd64 renders through the unpacked module with lv2apply).
find_program(TAMBERLY_DPKG_DEB dpkg-deb)
find_program(TAMBERLY_LINTIAN lintian)
if(CMAKE_CROSSCOMPILING)
  tamberly_part(TAMBERLY_WITH_PACKAGE_TEST "the Debian package test"
    NEEDS TAMBERLY_DPKG_DEB dpkg TAMBERLY_READELF binutils TAMBERLY_LINTIAN lintian)
else()
  tamberly_part(TAMBERLY_WITH_PACKAGE_TEST "the Debian package test"
    NEEDS TAMBERLY_DPKG_DEB dpkg TAMBERLY_READELF binutils TAMBERLY_LINTIAN lintian
          TAMBERLY_WITH_TOOLS libsndfile1-dev
          TAMBERLY_LV2INFO lilv-utils TAMBERLY_LV2APPLY lilv-utils)
endif()
if(TAMBERLY_WITH_PACKAGE_TEST)
  add_test(NAME debian_package
    COMMAND bash ${host_test_dir}/package_test.sh ${CMAKE_BINARY_DIR} ${TAMBERLY_DEB_ARCH})
  set_tests_properties(debian_package PROPERTIES TIMEOUT ${TAMBERLY_HANG_TIMEOUT} LABELS external-host ENVIRONMENT
    "TAMBERLY_URI=${TAMBERLY_URI};TAMBERLY_WORK=${host_work_dir}/debian_package;TAMBERLY_SYSTEM_LV2_DIR=${TAMBERLY_SYSTEM_LV2_DIR};TAMBERLY_PIPEWIRE_EXAMPLE=${PROJECT_SOURCE_DIR}/docs/examples/tamberly-chorus.conf;${wav_env}")
endif()

# The hosts and lilv on this machine are native programs: they can load only a native build.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

# A search path with just this build's bundle and the vocabularies lilv needs to classify it.
set(test_lv2_path ${CMAKE_CURRENT_BINARY_DIR}/lv2path)
file(MAKE_DIRECTORY ${test_lv2_path})
foreach(vocabulary core presets port-groups units)
  file(CREATE_LINK ${TAMBERLY_SYSTEM_LV2_DIR}/${vocabulary}.lv2 ${test_lv2_path}/${vocabulary}.lv2 SYMBOLIC)
endforeach()
file(CREATE_LINK ${TAMBERLY_BUNDLE_DIR} ${test_lv2_path}/tamberly.lv2 SYMBOLIC)

if(TAMBERLY_WITH_LILV_TESTS)
  # The bundle's metadata, one file per concern: the plug-in as a whole, its ports, lv2info's
  # listing of them, the factory presets.
  tamberly_add_test(tamberly_bundle_tests BundlePluginTest.cpp BundlePortsTest.cpp Lv2infoPortsTest.cpp PresetsTest.cpp)
  target_link_libraries(tamberly_bundle_tests PRIVATE PkgConfig::LILV)
  target_compile_definitions(tamberly_bundle_tests PRIVATE
    TAMBERLY_TEST_LV2_PATH="${test_lv2_path}"
    TAMBERLY_LV2_DIR="${TAMBERLY_LV2_DIR}"
    TAMBERLY_MODULE_FILE="$<TARGET_FILE:tamberly>"
    TAMBERLY_LV2INFO="${TAMBERLY_LV2INFO}"
    TAMBERLY_MINOR_VERSION=${TAMBERLY_MINOR_VERSION}
    TAMBERLY_MICRO_VERSION=${TAMBERLY_MICRO_VERSION})
  # The module is what lilv reads beside the metadata.
  add_dependencies(tamberly_bundle_tests tamberly)
endif()

# The sound files the README plays, decoded by Debian's Opus decoder and set beside renders.
find_program(TAMBERLY_OPUSDEC opusdec)
tamberly_part(TAMBERLY_WITH_DEMO_SOUND_TEST "the check of the README's sound files"
  NEEDS TAMBERLY_WITH_GTEST googletest TAMBERLY_OPUSDEC opus-tools TAMBERLY_WITH_TOOLS libsndfile1-dev)
if(TAMBERLY_WITH_DEMO_SOUND_TEST)
  tamberly_add_test(tamberly_demo_sound_tests DemoSoundTest.cpp DirectRender.cpp)
  target_link_libraries(tamberly_demo_sound_tests PRIVATE tamberly_wav)
  target_compile_definitions(tamberly_demo_sound_tests PRIVATE
    TAMBERLY_LV2_DIR="${TAMBERLY_LV2_DIR}"
    TAMBERLY_OPUSDEC="${TAMBERLY_OPUSDEC}"
    TAMBERLY_DEMO_SOUND_DIR="${PROJECT_SOURCE_DIR}/docs/sound"
    TAMBERLY_DEMO_SOUND_WORK_DIR="${host_work_dir}/demo_sound")
endif()

set(host_env "TAMBERLY_URI=${TAMBERLY_URI}" "LV2_PATH=${test_lv2_path}" ${wav_env})
function(tamberly_host_test name)
  add_test(NAME ${name} COMMAND bash ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${TAMBERLY_HANG_TIMEOUT} LABELS external-host
    ENVIRONMENT "${host_env};TAMBERLY_WORK=${host_work_dir}/${name}")
endfunction()

tamberly_part(TAMBERLY_WITH_LV2INFO_TEST "the lv2info test" NEEDS TAMBERLY_LV2INFO lilv-utils)
if(TAMBERLY_WITH_LV2INFO_TEST)
  tamberly_host_test(bundle.lv2info_class_and_presets ${host_test_dir}/lv2info_test.sh ${TAMBERLY_BUNDLE_DIR})
endif()

find_program(TAMBERLY_LV2FILE lv2file)
tamberly_part(TAMBERLY_WITH_LV2FILE_TEST "the lv2file renders"
  NEEDS TAMBERLY_LV2FILE lv2file TAMBERLY_WITH_TOOLS libsndfile1-dev)
if(TAMBERLY_WITH_LV2FILE_TEST)
  tamberly_host_test(host_lv2file ${host_test_dir}/offline_host_test.sh lv2file)
endif()

find_program(TAMBERLY_ECASOUND ecasound)
tamberly_part(TAMBERLY_WITH_ECASOUND_TEST "the ecasound renders"
  NEEDS TAMBERLY_ECASOUND ecasound TAMBERLY_WITH_TOOLS libsndfile1-dev)
if(TAMBERLY_WITH_ECASOUND_TEST)
  tamberly_host_test(host_ecasound ${host_test_dir}/offline_host_test.sh ecasound)
endif()

find_program(TAMBERLY_JALV jalv)
find_program(TAMBERLY_JACKD jackd)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(JACK IMPORTED_TARGET jack)
endif()
tamberly_part(TAMBERLY_WITH_JACK_TEST "the live render through jalv on a JACK server"
  NEEDS TAMBERLY_JALV jalv TAMBERLY_JACKD jackd2 JACK_FOUND libjack-jackd2-dev
        TAMBERLY_WITH_TOOLS libsndfile1-dev)
if(TAMBERLY_WITH_JACK_TEST)
  add_executable(tamberly_jack_round_trip JackRoundTrip.cpp DirectRender.cpp)
  target_include_directories(tamberly_jack_round_trip PRIVATE ${TAMBERLY_TEST_SUPPORT_DIR})
  target_link_libraries(tamberly_jack_round_trip PRIVATE tamberly_core tamberly_wav PkgConfig::JACK)
  tamberly_host_test(host_jalv_jack ${host_test_dir}/jalv_jack_test.sh $<TARGET_FILE:tamberly_jack_round_trip>)
endif()

# The desktop's audio: the filter-chain configuration the package ships, in a private PipeWire
# daemon. The test skips, saying so, where the daemon or its tools are not installed.
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PIPEWIRE IMPORTED_TARGET libpipewire-0.3)
endif()
tamberly_part(TAMBERLY_WITH_PIPEWIRE_TEST "the render through PipeWire's filter-chain"
  NEEDS PIPEWIRE_FOUND libpipewire-0.3-dev TAMBERLY_WITH_TOOLS libsndfile1-dev)
if(TAMBERLY_WITH_PIPEWIRE_TEST)
  add_executable(tamberly_pipewire_round_trip PipeWireRoundTrip.cpp DirectRender.cpp)
  target_include_directories(tamberly_pipewire_round_trip PRIVATE ${TAMBERLY_TEST_SUPPORT_DIR})
  target_link_libraries(tamberly_pipewire_round_trip PRIVATE tamberly_core tamberly_wav PkgConfig::PIPEWIRE)
  tamberly_host_test(host_pipewire_filter_chain ${host_test_dir}/pipewire_test.sh
    $<TARGET_FILE:tamberly_pipewire_round_trip> ${PROJECT_SOURCE_DIR}/docs/examples/tamberly-chorus.conf)
  set_tests_properties(host_pipewire_filter_chain PROPERTIES SKIP_RETURN_CODE 77)
endif()
