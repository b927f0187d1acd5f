// The one translation unit that compiles asio's implementation (separate compilation keeps every
// other file that uses asio light to build).
#include <asio/impl/src.hpp>
