# Third-party dependencies, all from Debian packages (scripts/install-deps installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HWY REQUIRED IMPORTED_TARGET libhwy)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client dbus-1)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)

foreach(header asio.hpp rapidxml/rapidxml.hpp rapidjson/document.h libavcodec/avcodec.h)
  find_path(_zav_found ${header} REQUIRED)
  unset(_zav_found CACHE)
endforeach()

# asio is used standalone and compiled once (src/core/asio_impl.cpp) to keep builds fast.
# asio picks aligned_alloc or operator new for its handler memory from a libstdc++ macro it does
# not include itself, so a source that included asio before any standard header would pick the
# other one, and the linker could pair one source's allocation with another's release: the
# choice is made here, once for every source.
# rapidxml's pool sizes change its class layout: every user must see the same values.
set(ZAV_THIRD_PARTY_DEFINITIONS
  ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1
  RAPIDJSON_HAS_STDSTRING=1
  RAPIDXML_STATIC_POOL_SIZE=1024 RAPIDXML_DYNAMIC_POOL_SIZE=2048)

set(ZAV_THIRD_PARTY_LIBRARIES
  PkgConfig::HWY PkgConfig::OPUS PkgConfig::SPEEXDSP PkgConfig::AVAHI
  PkgConfig::NGTCP2
  Threads::Threads ${CMAKE_DL_LIBS})
