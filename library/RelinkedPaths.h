#pragma once
// Bringing a project's stored sound paths up to date from the file identities before a save.

struct Project;

// Rewrites the source paths of the project's layers, their Alloy sources and the events' pins (bounce
// sources included) and the banned files to the current path the file-identity service gives for their file ids. Records
// without an id, or with an id the service does not know, keep their path.
void ApplyRelinkedPaths(Project& project);
