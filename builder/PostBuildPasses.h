#pragma once
// The passes every build path runs over all layers once the events are built, in this order: silence
// protection (when `protectSilence` is on), deconfliction, ducking of dense regions (multiplied into the
// curves deconfliction has just written), destructive EQ (when `destructiveEQ` is on) and track
// assignment. Each pass recomputes its derived layer state from scratch, so running the sequence again
// changes nothing. The passes before track assignment share one compact copy of the layer fields they
// use (builder/PassLayers.h), gathered once and written back once.
//
// The two switches are the preferences as the build job copied them when it started (never read from
// the application state on the worker). Holds the project's recursive mutex throughout.

struct Project;

void RunPostBuildPasses(Project& project, bool protectSilence, bool destructiveEQ);

// After a project is read: the Clip and Bed events' layers are brought in line with their files, the
// silence mutes are found again by silence protection's gap test (cutting nothing; only with
// `protectSilence` on) and the tracks and budget mutes are assigned. Neither derived mute is stored in
// the project file.
void SettleOpenedProjectLayers(Project& project, bool protectSilence);
