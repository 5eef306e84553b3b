#pragma once
// Names proposed for a group of events, a recipe made from an event and a Clip bounced from events: a
// category and the main keywords of the sounds involved, made unique with a number.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct Event;
struct Project;

// Longest name a group (an event's folder) or a recipe can hold.
inline constexpr int32_t kGroupNameMaxLength = 63;
inline constexpr int32_t kRecipeNameMaxLength = 63;

// The distinct lower-case words of an event, first seen first: its keywords ("-" words skipped), else the
// stems of its files (a Bed's files, a Clip's file) or, for other events with an index, of the names of its
// first four unmuted layers. May be empty. Takes the project's mutex to read the layers.
std::vector<std::string> EventNameWords(Project& project, const Event& event, int32_t eventIndex);
std::vector<std::string> EventNameWords(const Event& event, int32_t eventIndex);  // the open project

// Words of the events of the set (the hero events alone when there are any): `all` every word in first-seen
// order, `shared` those seen more than once (every word when there is one event).
void SuggestNameFromEvents(Project& project, const std::set<int32_t>& eventIndices, std::vector<std::string>& all,
                           std::vector<std::string>& shared);
void SuggestNameFromEvents(const std::set<int32_t>& eventIndices, std::vector<std::string>& all,
                           std::vector<std::string>& shared);

// `base` when it is not taken, else "base 2" ... "base 999", the first that is not taken. A name never
// exceeds `maxLength` bytes: the base is shortened (at a character boundary) so that base and its number
// fit, and the test is made on the text exactly as it will be stored. When every number is taken, the
// (shortened) base itself.
std::string MakeUniqueName(const std::string& base, int32_t maxLength,
                           const std::set<std::string>& taken);

// A group name for the events that no name of `existingNames` uses ("Group" when the sounds suggest nothing).
std::string MakeUniqueGroupName(Project& project, const std::set<int32_t>& eventIndices,
                                const std::set<std::string>& existingNames);
std::string MakeUniqueGroupName(const std::set<int32_t>& eventIndices, const std::set<std::string>& existingNames);

// A recipe name for the event that no saved recipe uses (`recipeNames`: the names of the recipe list,
// compared exactly), written into the buffer (cut to bufferSize - 1). Falls back to the event's user shape
// or kind name.
void SuggestEventName(Project& project, const Event& event, char* buffer, int32_t bufferSize, int32_t eventIndex,
                      const std::vector<std::string>& recipeNames);

// The same for a Clip bounced from the events of the set; the fallback name comes from the lowest index.
void SuggestBounceName(Project& project, const std::set<int32_t>& eventIndices, char* buffer, int32_t bufferSize,
                       const std::vector<std::string>& recipeNames);
