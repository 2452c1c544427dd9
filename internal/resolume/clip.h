#pragma once
// Reading Resolume's clip objects: generic JSON as the REST API sends them, where
// most fields are parameter objects {"id", "valuetype", "value"}.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/json.h"

namespace cuebolt::resolume {

class Client;

// The object reached through nested objects by the keys; null when a key is
// missing or its value is not an object.
const Json* child(const Json& obj, std::initializer_list<const char*> keys);
// The text under key, or the text "value" of the object under key; else "".
std::string strField(const Json* obj, const char* key);
// A parameter object: an object with both "value" and "valuetype".
bool isLeaf(const Json* obj);
// A JSON number truncated to an integer, or a number written as decimal text; else 0.
int64_t numID(const Json& v);

std::string clipName(const Json& clip);
std::string clipConnected(const Json& clip);
bool clipSelected(const Json& clip);
// The video file, else the audio file; "" when none.
std::string clipPath(const Json& clip);
// The clip's connected state is "Empty" (any case); false for a missing clip.
bool isEmptyClip(const Json& clip);
// The clip plays file on every track that has a file, and has at least one.
bool loadedAll(const Client& c, const Json& clip, const std::string& file);
// Resolume reports a track's file as not existing: it could not open it.
bool fileMissing(const Json& clip);

}  // namespace cuebolt::resolume
