# Third-party dependencies, all from Debian packages (scripts/install-deps installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HWY REQUIRED IMPORTED_TARGET libhwy)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client dbus-1)

foreach(header asio.hpp rapidxml/rapidxml.hpp rapidjson/document.h libavcodec/avcodec.h)
  find_path(_zav_found ${header} REQUIRED)
  unset(_zav_found CACHE)
endforeach()

# asio is used standalone and compiled once (src/core/asio_impl.cpp) to keep builds fast.
# rapidxml's pool sizes change its class layout: every user must see the same values.
set(ZAV_THIRD_PARTY_DEFINITIONS
  ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED
  RAPIDJSON_HAS_STDSTRING=1
  RAPIDXML_STATIC_POOL_SIZE=1024 RAPIDXML_DYNAMIC_POOL_SIZE=2048)

set(ZAV_THIRD_PARTY_LIBRARIES
  PkgConfig::HWY PkgConfig::OPUS PkgConfig::SPEEXDSP PkgConfig::AVAHI
  Threads::Threads ${CMAKE_DL_LIBS})
