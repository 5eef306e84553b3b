#pragma once
// The three scenes the scene window tests draw: "Street" 2-9 s, "Hall" 11-19 s and "Roof" 22-27 s of a
// 40 s project, with the timeline showing its first 32 s.

#include "app/AppState.h"
#include "model/Project.h"
#include "model/Scenes.h"

inline void ThreeScenes() {
    Project& project = GetProject();
    project.totalDuration = 40.0f;
    project.scenes.clear();
    const char* names[] = {"Street", "Hall", "Roof"};
    const float spans[][2] = {{2.0f, 9.0f}, {11.0f, 19.0f}, {22.0f, 27.0f}};
    for (int i = 0; i < 3; ++i) {
        Scene s;
        s.name.Set(names[i]);
        s.inTime = spans[i][0];
        s.outTime = spans[i][1];
        project.scenes.push_back(s);
    }
    AppState& app = GetAppState();
    app.viewStart = 0.0f;
    app.viewDuration = 32.0f;
}
