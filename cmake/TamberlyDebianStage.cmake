# Run by CPack on the staged package tree, after the install rules and before the .deb is made
# (so the md5sums cover the result): removes the module's .comment section and adds the
# copyright file, the compressed changelog and the examples (the PipeWire filter-chain
# configuration) under /usr/share/doc/<package>.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(module "${root}/${CPACK_TAMBERLY_MODULE}")
if(NOT EXISTS "${module}")
  message(FATAL_ERROR "no staged module at ${module}")
endif()
execute_process(COMMAND "${CPACK_TAMBERLY_OBJCOPY}" --remove-section=.comment "${module}"
  COMMAND_ERROR_IS_FATAL ANY)

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_TAMBERLY_COPYRIGHT}" "${doc}/copyright")
# -n leaves the name and time stamp out of the header, so the package is reproducible.
execute_process(COMMAND gzip -9n -c "${CPACK_TAMBERLY_CHANGELOG}"
  OUTPUT_FILE "${doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${doc}/examples")
foreach(example IN LISTS CPACK_TAMBERLY_EXAMPLES)
  get_filename_component(name "${example}" NAME)
  file(COPY_FILE "${example}" "${doc}/examples/${name}")
  file(CHMOD "${doc}/examples/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "${root}/share" "${root}/share/doc" "${doc}" "${doc}/examples"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
