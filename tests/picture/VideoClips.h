#pragma once
// Small videos made with the ffmpeg command line for the player, sampler and reference-audio tests. Each
// clip is made once per test process in a private folder.
//
// The counter clips are lossless H.264 grey pictures whose luma encodes the frame number (16 + 2n), so a
// picture tells which frame it is: CounterFrame reads it back from the red channel.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

inline TempDir& ClipFolder() {
    static TempDir folder;
    return folder;
}

// Runs ffmpeg with the arguments (a shell fragment of fixed text) writing `name` in the clip folder, once.
inline std::string MakeClip(const std::string& name, const std::string& arguments) {
    static std::map<std::string, std::string> made;
    const auto found = made.find(name);
    if (found != made.end()) return found->second;
    const std::string path = ClipFolder() / name;
    const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " '" + path + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    made[name] = path;
    return path;
}

// Grey counter pictures at `fps` for `seconds`, 320x180, one key frame every `gop` frames.
inline std::string CounterClip(const std::string& name, int fps, double seconds, int gop,
                               const std::string& container = "") {
    const std::string source = "-f lavfi -i \"color=c=black:s=320x180:r=" + std::to_string(fps) +
                               ":d=" + std::to_string(seconds) + ",format=yuv420p,geq=lum='16+2*N':cb=128:cr=128\"";
    return MakeClip(name, source + " -c:v libx264 -qp 0 -g " + std::to_string(gop) + " -pix_fmt yuv420p " + container);
}

// The frame number a counter picture shows (from the red byte of its first pixel).
inline int CounterFrame(const uint8_t* rgba) { return static_cast<int>(std::lround(rgba[0] / (2.0 * 255.0 / 219.0))); }
inline int CounterFrame(const std::vector<uint8_t>& rgba) { return rgba.empty() ? -1 : CounterFrame(rgba.data()); }

// Six seconds of lossless noise at 25 fps, 320x180 (about 13 MB, more than an open reads ahead): the
// demuxer reads it piece by piece while it plays, so a change to the file under the player is met while it
// plays.
inline std::string NoiseClip() {
    return MakeClip("noise-6s.mp4",
                    "-f lavfi -i \"color=c=gray:s=320x180:r=25:d=6,format=yuv420p,noise=alls=60:allf=t\" "
                    "-c:v libx264 -qp 0 -g 25 -pix_fmt yuv420p");
}
