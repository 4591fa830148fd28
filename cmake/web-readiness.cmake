# Why the browser tests (web.*) would skip here, told at every build, since CTest's summary
# shows a skip without its reason: no node, no chromium, or tests/web's npm packages not
# installed (the target web-packages installs them from the lock file). Run as a script:
#   cmake -DWEB_DIR=DIR -P web-readiness.cmake
find_program(NODE NAMES node NO_CACHE)
find_program(CHROMIUM NAMES chromium chromium-browser NO_CACHE)
if(NOT NODE)
  set(why "no node on PATH (Debian package nodejs); configure again once it is there")
elseif(NOT CHROMIUM)
  set(why "no chromium on PATH (Debian package chromium)")
elseif(NOT EXISTS "${WEB_DIR}/node_modules/playwright-core/package.json")
  set(why "playwright-core is not installed in tests/web: cmake --build --preset host --target web-packages")
endif()
if(why)
  message(NOTICE "browser tests web.* will skip: ${why}")
endif()
