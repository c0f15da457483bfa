// The cache of image manifests in the server's state folder, so that the next session with
// the same files starts with its manifest at once. An entry is keyed by every file's identity
// and stamp and carries a SHA-256 over itself; one that does not match or fails its checksum
// is never used. Entries are written whole under a temporary name and renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "multicast/image_manifest.h"

namespace brantis {

// Entries the folder keeps; the least recently used go first.
constexpr uint32_t ManifestCacheEntries = 16;
constexpr size_t ManifestFolderCapacity = 4096;

// The state folder: `configured` when given, else $STATE_DIRECTORY (its first entry), else
// $XDG_STATE_HOME/brantis, else ~/.local/state/brantis. False when none is known.
bool chooseStateFolder(const char* configured, char* folder, size_t capacity);

// Makes `folder` and the folders above it as needed. False with errno when it cannot be had.
bool makeFolders(const char* folder);

// The manifest cached for these files, into `manifest`. False when there is none that matches.
bool loadCachedManifest(const char* folder, const ManifestSource& source, ImageManifest* manifest);

// Writes the entry and drops the oldest beyond ManifestCacheEntries (*removed counts them).
// False with errno when the entry could not be written.
bool storeCachedManifest(const char* folder, const ManifestSource& source, const ImageManifest& manifest,
                         uint32_t* removed);

}  // namespace brantis
