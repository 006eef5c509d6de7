// The environment settings that zr-ods-host and the platform read, checked
// before anything is read or written, as the scenario's keys are: a value
// out of its range stops the run (exit 2) with a message naming the
// variable.
//
// - ZR_TIME_SCALE: a number from 0.01 to 100, as the scenario's timeScale.
// - ZR_LOCK_DIR, ZR_PLUGIN_DIR and ZR_NORRIT_ROOT name a folder,
//   ZR_DATASERVER_LIB and ZR_SYSTEM_LIBRARY a library file: not empty, no
//   control character (a refusal says which they name). ZR_LOCK_DIR is a
//   folder the host can write into, or can make. ZR_DATASERVER_LIB, when it
//   holds a slash, names a regular file (a name without one is a library the
//   loader searches its own folders for).
// - ZR_REGISTRY, ZR_LOG_DIR and ZR_SIDB_DIR are not checked: the host sets
//   them to the work folder's registry file, logs and databases before the
//   platform reads them, whatever the environment held. ZR_LOCK_DIR is used
//   as set, and only when unset becomes the work folder's "locks".
#pragma once

#include <string>

// False with `error` set (naming the variable) when a setting is unusable.
bool CheckEnvironment(std::string* error);
