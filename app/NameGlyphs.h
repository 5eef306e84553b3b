#pragma once
// The glyphs of the names the program draws: library file names, the project's and the recent projects'
// names, scene, recipe and chain names, and the text being typed in a field are handed to NoteTextGlyphs
// (Fonts.h) between frames, so that a name in any script is drawn from the next frame on instead of as
// "?", also while it is typed.

struct AppState;
struct LibraryManager;
struct Project;

// Notes the names' characters. The library's files are read again only when a library's file list
// changed (another vector or another count) or the fonts were built anew; scene names are skipped in a
// frame whose build holds the project's mutex. UI thread, between frames.
void NoteNamesToDraw(const AppState& app, Project& project, const LibraryManager& library);
