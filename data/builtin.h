// The built-in songs and pictures, embedded into the program at build time.
#pragma once
#include <cstddef>

namespace kalidor {

struct BuiltinBlob {
  const unsigned char* data;
  std::size_t size;  // 0 when the item is not built in
};

// Song image of playlist entry 1..10; size 0 when that song is not built in.
BuiltinBlob builtinSongImage(int number);
// PNG bytes of "skin", "close", "minimise", "previous", "play", "stop" or "next".
BuiltinBlob builtinPicture(const char* name);

}  // namespace kalidor
