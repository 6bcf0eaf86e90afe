/*
 * Builds the table that ties the name of each file command to the function that does the work,
 * together with descriptors for its arguments.
 */
#include "commands/fs/rows.hpp"

#include "commands/fs/file_commands.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::fs {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using PR = St<ProjectRegistry>;
  // Descriptors stand in the order of the function's parameters, so read_file gets path, maxBytes
  // and the registry. A changed signature needs the same change here. The two folder questions at
  // the end take no arguments, while get_project_root works from ProjectState instead of the
  // registry.
  return {
      sync("get_project_root", get_project_root, St<ProjectState>{"state"}),
      sync("read_file", read_file, Req<Str>{"path"}, Opt<U64>{"maxBytes"}, PR{"projectRegistry"}),
      sync("read_text_file", read_text_file, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("read_file_base64", read_file_base64, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("read_dir", read_dir, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("write_file", write_file, Req<Str>{"path"}, Req<Str>{"content"}, PR{"projectRegistry"}),
      sync("append_to_file", append_to_file, Req<Str>{"path"}, Req<Str>{"content"}, PR{"projectRegistry"}),
      sync("fs_create_dir", fs_create_dir, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("fs_create_file", fs_create_file, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("fs_remove", fs_remove, Req<Str>{"path"}, PR{"projectRegistry"}),
      sync("fs_rename", fs_rename, Req<Str>{"oldPath"}, Req<Str>{"newPath"}, PR{"projectRegistry"}),
      sync("get_cwd", get_cwd),
      sync("find_git_root", find_git_root),
  };
}

}  // namespace vorn::commands::fs
