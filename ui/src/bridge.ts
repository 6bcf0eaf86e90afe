// The web interface's only door to the native side: named commands with JSON
// arguments and results, and named events with JSON payloads. The native
// shell injects `window.__VORN_IPC__` into the application's own top-level
// page before any script of the page runs; nothing else can reach it.

export type UnlistenFn = () => void;
// A callback may answer a promise that settles once it has taken the payload
// in: the shell sends that stream no faster than its promises settle.
export type EventCallback<T = unknown> = (payload: T, event: string) => void | Promise<void>;

interface NativeIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown, event: string) => void): UnlistenFn;
  ready(): void;
}

declare global {
  interface Window {
    __VORN_IPC__?: NativeIpc;
  }
}

function native(): NativeIpc | undefined {
  return window.__VORN_IPC__;
}

// Calls the command `cmd` with named arguments. Resolves with the command's
// result; rejects with its error value (for most commands an error text).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = native();
  if (!ipc) return Promise.reject("the native bridge is not available in this page");
  return ipc.invoke(cmd, args) as Promise<T>;
}

// Calls `cb` for every event named `event` until the returned function is called.
export function listen<T = unknown>(event: string, cb: EventCallback<T>): UnlistenFn {
  const ipc = native();
  if (!ipc) return () => {};
  return ipc.listen(event, cb as (payload: unknown, event: string) => void);
}

// Tells the native side that the page has registered its listeners: events
// held back until now are delivered.
export function ready(): void {
  native()?.ready();
}
