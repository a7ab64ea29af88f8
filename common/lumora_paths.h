// The product's path keys: the user data directory and what the browser
// keeps in it, the user's document folders, and a few build and test
// locations. RegisterBrowserPathProvider makes PathService answer them.
#ifndef COMMON_LUMORA_PATHS_H_
#define COMMON_LUMORA_PATHS_H_

namespace base {
class FilePath;
}  // namespace base

namespace lumora {

enum PathKey {
  PATH_START = 1000,

  // The user data directory as the path service answers it (honouring an
  // override of DIR_USER_DATA).
  DIR_CURRENT_USER_DATA = PATH_START,
  // Local application data\Quisk\QUISK Browser\User Data; created.
  DIR_USER_DATA = 1001,
  // DIR_USER_DATA without creating it.
  DIR_USER_DATA_LOOKUP = 1002,
  // Always below the default user data directory, never an override of it.
  DIR_CRASH_DUMPS = 1003,
  DIR_LOCAL_TRACES = 1004,
  DIR_DIAGNOSTICS = 1005,
  DIR_ROAMING_USER_DATA = 1006,
  DIR_RESOURCES = 1007,
  DIR_DICTIONARIES = 1008,
  DIR_USER_DOCUMENTS = 1009,
  DIR_USER_MUSIC = 1010,
  DIR_USER_PICTURES = 1011,
  DIR_USER_VIDEOS = 1012,
  // Documents\Downloads: the fallback of DIR_DEFAULT_DOWNLOADS.
  DIR_DOCUMENTS_DOWNLOADS = 1013,
  DIR_DEFAULT_DOWNLOADS = 1014,
  DIR_BUNDLED_ASSETS = 1015,
  DIR_EXTENSIONS = 1016,
  FILE_LOCAL_STATE = 1017,
  FILE_SCRIPT_LOG = 1018,
  DIR_BUNDLED_CDM = 1019,
  DIR_COMPONENT_UPDATED_CDM = 1020,
  FILE_COMPONENT_CDM_HINT = 1021,
  FILE_RESOURCES_PACK = 1022,
  FILE_DEV_UI_RESOURCES_PACK = 1023,
  DIR_PUSH_MESSAGING_STORE = 1024,
  // Test locations; answered only when they exist.
  DIR_TEST_DATA = 1025,
  DIR_SOURCE_TEST_DATA = 1026,
  DIR_SOURCE_TEST_TOOLS = 1027,
  DIR_PREDICTION_MODELS = 1028,
  // Reserved: never answered.
  PATH_RESERVED = 1029,

  PATH_END
};

// Answers the keys above. False for every other key, for PATH_RESERVED, and
// whenever what a key derives from, a folder query, or a required creation
// or existence fails; |result| is then untouched.
bool PathProvider(int key, base::FilePath* result);

// Puts PathProvider in front of the path service's providers for the keys
// above. Called once at start-up.
void RegisterBrowserPathProvider();

}  // namespace lumora

#endif  // COMMON_LUMORA_PATHS_H_
