// FFmpeg at run time. The library never links FFmpeg: libavcodec and libavutil are opened with
// dlopen the first time an FFmpeg-based codec is constructed, and the seventeen decoding functions
// and two allocation functions the codecs use are looked up once. Without the libraries those
// codecs refuse every stream and everything else works as before.
//
// The candidate names carry the majors of the headers this library was built with (the headers
// give the types and layouts only): "libavcodec-zav.so.<major>" then "libavcodec.so.<major>", and
// likewise for libavutil; a library of another major is never opened. The handles stay open until
// the process ends, and the loader runs once per process: a library that is missing then stays
// missing.
//
// Concurrency: the first constructing thread runs the loader while any other waits; the pointers
// and ready flags are read without locks afterwards.
#pragma once

#include <array>

namespace Processing::ZAV::Codecs::details {

// A base without data of the FFmpeg codecs: its constructor runs the loader once.
class ffmpeg_dynamic_loading {
 protected:
  ffmpeg_dynamic_loading();
};

// Runs the loader once per process (what the constructor above calls).
void ffmpeg_load_libraries();

// Every libavcodec function resolved; every libavutil function resolved. Both false before the
// loader ran.
bool ffmpeg_avcodec_ready();
bool ffmpeg_avutil_ready();

// The candidate file names, tried in order; null entries are skipped.
struct ffmpeg_library_names {
  std::array<const char*, 2> avcodec;
  std::array<const char*, 2> avutil;
};
ffmpeg_library_names default_ffmpeg_library_names();

// For tests in a process of their own: the names the loader will try. Only a call made before
// the loader ran has an effect; true when it had one.
bool set_ffmpeg_library_names_before_loading(const ffmpeg_library_names& names);

}  // namespace Processing::ZAV::Codecs::details
