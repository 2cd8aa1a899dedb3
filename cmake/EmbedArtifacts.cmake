# Carries the agent artifacts (hook handler, skill, manifest) inside zun_integration:
# a generated source implements src/integration/artifacts.h with the files' exact
# bytes, regenerated whenever one of them changes.
set(_zun_artifact_dir ${CMAKE_SOURCE_DIR}/artifacts)
set(_zun_artifact_hook ${_zun_artifact_dir}/zun-hook.mjs)
set(_zun_artifact_skill ${_zun_artifact_dir}/skills/zun-velto/SKILL.md)
set(_zun_artifact_manifest ${_zun_artifact_dir}/skills/zun-velto/artifact-version.json)
set(_zun_artifact_output ${CMAKE_BINARY_DIR}/generated/zun_embedded_artifacts.cpp)

add_custom_command(
  OUTPUT ${_zun_artifact_output}
  COMMAND ${CMAKE_COMMAND}
          -DHOOK=${_zun_artifact_hook}
          -DSKILL=${_zun_artifact_skill}
          -DMANIFEST=${_zun_artifact_manifest}
          -DOUTPUT=${_zun_artifact_output}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_artifacts.cmake
  DEPENDS ${_zun_artifact_hook} ${_zun_artifact_skill} ${_zun_artifact_manifest}
          ${CMAKE_CURRENT_LIST_DIR}/embed_artifacts.cmake
  COMMENT "Embedding the agent artifacts"
  VERBATIM)

set(ZUN_EMBEDDED_SOURCES ${_zun_artifact_output})
