# The folders of the server's core, bottom first. The main build adds each as a subdirectory
# (its own CMakeLists.txt defines its library); the fuzz build compiles their sources into one
# instrumented library. Which folder may include which is checked by scripts/check-includes.
set(BRANTIS_CORE_FOLDERS platform support protocol server multicast session)
