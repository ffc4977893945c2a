#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::server {

inline constexpr int FOLDER_SEARCH_LIMIT = 50;
inline constexpr int FOLDER_SEARCH_DEPTH = 5;
inline constexpr int FOLDER_SEARCH_VISITS = 6000;

// {path, name} of the likely starting folders: the start directory, then Downloads, Developer,
// Projects, Documents, Desktop in the home folder, then the home folder ("Home").
Json folderRoots(const std::string& startDir);
// Points for project markers directly inside the folder (.git 4, manifests 2 each, ...).
int projectMarkerScore(const std::string& folder);
// {path, parent, projectScore, folders}: the subfolders worth offering, best projects first.
// Fails with "Folder not found: <path>" or "Cannot read folder: <path>".
Json listFolders(const std::string& folder);
// {query, visited, results}: a bounded walk below the roots for folders matching the query.
Json searchProjectFolders(const std::string& query, const std::string& startDir,
                          int limit = FOLDER_SEARCH_LIMIT, int depthLimit = FOLDER_SEARCH_DEPTH,
                          int visitLimit = FOLDER_SEARCH_VISITS);

// The desktop's own folder chooser (zenity, else kdialog): {path, method "native"}, or
// {path null, method "unavailable"} when there is none or no display. nullopt when the user
// cancelled. Blocks while the dialog is open (at most two minutes).
std::optional<Json> pickFolderNative(const std::string& startFolder);

} // namespace tovo::server
