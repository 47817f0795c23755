# The engine and plug-in tests on each x86-64 processor level the library dispatches on, under
# qemu's processor models: same bits required at every level, and each run states the paths its
# level must take (CodePathTest.cpp, and the schedule and gate tests' own CPUID checks), so a
# level that took the wrong path fails even where the bits would agree. The native run covers
# the machine's own level. About 3 s per program and level.
#
# model|chorus schedule|its lanes|per-sample fused multiply-add|gate scans
set(TAMBERLY_X86_LEVELS
  # No AVX, no FMA: the baseline everywhere, fma from the C library.
  "Nehalem|per-sample|portable|library fmaf|x86-64 baseline"
  # AVX without FMA or AVX2 (Sandy Bridge, Ivy Bridge): still the baseline, and the AVX2 unit
  # would die here with an illegal instruction.
  "SandyBridge|per-sample|portable|library fmaf|x86-64 baseline"
  # FMA and AVX without AVX2 (AMD Piledriver): the signal path's units need AVX2 as well, so the
  # portable per-sample loop; the gate's 128-bit scans.
  "Opteron_G5|per-sample|portable|library fmaf|x86-64 baseline"
  # AVX2 without FMA (a virtual machine may offer that): the signal path's units need both, so
  # the portable per-sample loop, where taking the AVX2 unit would die on its first fused
  # multiply-add; the gate's scans need AVX2 alone.
  "Haswell,-fma|per-sample|portable|library fmaf|x86-64 AVX2"
  # AVX2 and FMA: the staged schedule in eight lanes. No emulated model offers AVX-512, so only a
  # native run on such a processor tests the AVX-512 unit natively (CodePathTest.cpp says which).
  "Haswell|stages of 8|AVX2|instruction|x86-64 AVX2"
)

if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  find_program(QEMU_X86_64 qemu-x86_64)
  tamberly_part(TAMBERLY_WITH_X86_LEVELS "the tests on emulated x86-64 processor levels"
    NEEDS QEMU_X86_64 qemu-user)
  if(TAMBERLY_WITH_X86_LEVELS)
    foreach(level IN LISTS TAMBERLY_X86_LEVELS)
      string(REPLACE "|" ";" fields "${level}")
      list(GET fields 0 model)
      list(GET fields 1 schedule)
      list(GET fields 2 lanes)
      list(GET fields 3 fma)
      list(GET fields 4 scan)
      # The 2^20-frame blocks of the non-finite test take minutes under emulation; the native
      # run has them. So has it the buffer-end test's AVX2 cases: qemu's masked moves touch the
      # masked-off lanes too, which fault on the page after the buffer where a processor's do not.
      foreach(program IN ITEMS tamberly_dsp_tests tamberly_plugin_tests)
        set(test X86Level.${model}.${program})
        add_test(NAME ${test}
                 COMMAND ${QEMU_X86_64} -cpu ${model} $<TARGET_FILE:${program}> --gtest_filter=-*Block1048576:*BufferEnds*Avx2)
        set_tests_properties(${test} PROPERTIES TIMEOUT ${TAMBERLY_HANG_TIMEOUT} ENVIRONMENT
          "TAMBERLY_EMULATED_CPU=${model};TAMBERLY_EXPECTED_SCHEDULE=${schedule};TAMBERLY_EXPECTED_LANES=${lanes};TAMBERLY_EXPECTED_FMA=${fma};TAMBERLY_EXPECTED_GATE_SCAN=${scan}")
      endforeach()
    endforeach()
  endif()
endif()
