#pragma once
// Stand-ins for managed states whose subsystem is not built yet. A stand-in
// is never registered, so a command that declares it is refused with the
// missing-state text, exactly as when the real state is not registered yet.
// When the subsystem lands, replace `pending::X` in the table rows by the real
// type and delete the stand-in here.
namespace vorn::ipc::pending {

}  // namespace vorn::ipc::pending
