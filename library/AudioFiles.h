#pragma once
// Which files the sound library treats as sound files: by extension (what a folder scan indexes) and by
// content (what libsndfile can actually open).

#include <string_view>

// The extension with its dot, compared without regard to ASCII case: ".wav", ".aif", ".aiff", ".caf",
// ".w64", ".rf64", ".au", ".snd", ".raw", ".sd2", ".paf", ".iff" or ".svx". FLAC, Ogg and MP3 are not.
bool IsAudioFileExtension(std::string_view extension);

// The extension of the path's file name as std::filesystem defines it: from the last dot, "" when the
// name has none or is a dot file such as ".wav".
std::string_view FileNameExtension(std::string_view path);

// libsndfile recognises the open file as a sound file it can read. The descriptor is left open (libsndfile
// only ever sees a duplicate, which it closes) and its offset back at the start.
bool SoundFileOpens(int fd);
