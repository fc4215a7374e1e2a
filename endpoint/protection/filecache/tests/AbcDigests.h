#pragma once

// Digests of "abc", the contents the file-object tests write.
inline constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";
inline constexpr const char* kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
inline constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
