// The Settings tab's device list on a real sound server (a user-mode PulseAudio with a null sink, as the
// device tests start one) that stops answering: the tab lists the devices every few seconds, and the
// listing waits for the server up to its time limit. Frames of the tab keep coming meanwhile: the listing
// runs on a thread of its own and a later frame takes its result.

#include <gtest/gtest.h>
#include <imgui.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "support/ImGuiHarness.h"
#include "tests/device/PulseServer.h"
#include "ui/panels/SettingsTab.h"

namespace {

using device_test::Clock;
using device_test::ReadText;
using device_test::SecondsSince;

TEST(SettingsTabDevice, FramesKeepComingWhileTheSoundServerHangs) {
    device_test::PulseServer pulse;
    ASSERT_NO_FATAL_FAILURE(pulse.Start("/tmp/qv_settings_device_XXXXXX", "qvnull",
                                        "--load=module-null-sink sink_name=qvnull rate=48000 channels=2"));
    AudioOutput& output = GetAudioOutput();
    StartAudio(
        output,
        [](float* left, float* right, int32_t frames) {
            std::fill(left, left + frames, 0.0f);
            std::fill(right, right + frames, 0.0f);
        },
        nullptr, 48000, nullptr);
    ASSERT_TRUE(output.streamOpen) << output.status << "\n" << ReadText(pulse.log);
    ASSERT_FALSE(output.devices.empty());

    UILayoutInputs in;
    in.displayWidth = 1280.0f;
    in.displayHeight = 2600.0f;
    in.fontSize = 13.0f;
    const UILayout layout = ComputeUILayout(in);
    ImGuiHarness ui(ImVec2(1280.0f, 2600.0f));
    // Each frame counts for a quarter second of the tab's refresh timer: a listing every dozen frames.
    ImGui::GetIO().DeltaTime = 0.25f;
    int32_t listingsTaken = 0;
    auto frame = [&] {
        const bool pending = static_cast<bool>(output.listing);
        ui.Frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
            DrawSettingsTab(ImGui::GetWindowDrawList(), layout);
            ImGui::End();
        });
        if (pending && !output.listing) ++listingsTaken;
    };

    pulse.process.Signal(SIGSTOP);
    // Frames for several listings, each of which waits the whole time limit for the stopped server.
    double longestFrame = 0.0;
    int32_t frames = 0;
    const Clock::time_point stopped = Clock::now();
    while ((listingsTaken < 3 || SecondsSince(stopped) < 4.0) && SecondsSince(stopped) < 30.0) {
        const Clock::time_point start = Clock::now();
        frame();
        longestFrame = std::max(longestFrame, SecondsSince(start));
        ++frames;
    }
    std::printf("[ measure  ] %d frames in %.2f s while the server was stopped, %d listings taken; longest frame "
                "%.3f s\n",
                frames, SecondsSince(stopped), listingsTaken, longestFrame);
    EXPECT_GE(listingsTaken, 3);
    EXPECT_TRUE(output.devices.empty()) << "a server that does not answer lists no device";
    // A frame that waited for a listing would take the listing's whole time limit; a frame of the tab
    // takes milliseconds (a loaded machine and the sanitizers leave it far below the limit still).
    EXPECT_LT(longestFrame, 0.6 * kPulseProbeTimeoutMs / 1000.0);

    // The server answers again: a later listing finds its sink.
    pulse.process.Signal(SIGCONT);
    const Clock::time_point resumed = Clock::now();
    while (output.devices.empty() && SecondsSince(resumed) < 60.0) frame();
    EXPECT_FALSE(output.devices.empty()) << ReadText(pulse.log);
    // The last listing ends before the output and the server go.
    while (output.listing && SecondsSince(resumed) < 60.0) frame();
    StopAudio(output);
    output.devices.clear();
    pulse.Stop();
}

}  // namespace
