// A stand-in for the launcher's bridge (`window.__TOVRIN_IPC__`), shared by the unit tests (Node) and the
// browser tests (injected before the page's script). It answers all 25 commands from fixtures, can hold an
// answer until the test releases it, emits the four events, and records every call, subscription and
// window operation in one ordered log.
//
// A fixture is one of: {ok: value} (resolves), {error: {kind, message}} (rejects with the command error),
// {reject: "text"} (rejects with a plain string, as the host does when it refuses a command), {throw: "text"}
// (rejects with a script error), or a function of the arguments giving one of these.
(function (root) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  const settings = () => ({
    contentRoot: '/home/player/.cache/tovrin',
    env: 'production',
    lang: 'en',
    scope: 'full',
    parallel: 16,
    window: { mode: 'compact' },
    fastStreaming: true,
    hideOnLaunch: false,
    profiles: {
      production: {
        accounts: ['Alice', 'bob'],
        accountIds: { alice: 7 },
        lastAccount: 'bob',
        lastWorld: 'ix.drakensang.com',
        gameServers: {},
      },
      stablebuild: { accounts: ['tester'], accountIds: {}, lastAccount: null, lastWorld: null, gameServers: {} },
    },
    importOffered: true,
  });

  const accounts = () => [
    { user: 'Alice', env: 'production', accountId: 7, remembered: true, online: false },
    { user: 'bob', env: 'production', accountId: null, remembered: true, online: false },
    { user: 'tester', env: 'stablebuild', accountId: null, remembered: false, online: false },
  ];

  const worlds = () => [
    { host: 'viii.drakensang.com', name: 'Dragonblight', region: 'Europe', group: 'PVE', active: true, visited: true },
    { host: 'ix.drakensang.com', name: 'Duria', region: 'Europe', group: 'PVE', active: false, visited: true },
    { host: 'x.drakensang.com', name: 'Fenrir', region: 'America', group: 'PVP', active: false, visited: false },
  ];

  // The graphics options of a game settings file on the High preset, in the order the game writes them.
  const graphicsOptions = () => [
    { name: 'shadows', value: 'true' },
    { name: 'shadowquality', value: '2' },
    { name: 'highdetail', value: 'true' },
    { name: 'ssao', value: 'true' },
    { name: 'ssaostrength', value: '1.300000' },
    { name: 'ssaorange', value: '0.400000' },
    { name: 'fullscreenUpscaling', value: 'false' },
    { name: 'pe_brightness', value: '0.500000' },
    { name: 'pe_gamma', value: '0.500000' },
    { name: 'pe_saturation', value: '0.500000' },
    { name: 'goreEnabled', value: 'true' },
    { name: 'equipmentfx', value: '0' },
    { name: 'viewdistance', value: '1.000000' },
  ];

  // "set_graphics" rewrites the file that the "graphics" fixture reads, as the launcher does; like the
  // launcher it refuses while a game runs from the folder and when the game has no settings file yet.
  function setGraphics(live, args) {
    const file = live && live().graphics && live().graphics.ok;
    if (!file) return { ok: null };
    if (file.running) return { error: { kind: 'local', message: 'Close the game first; it saves its own settings when it exits' } };
    if (file.options === null) return { error: { kind: 'local', message: 'No such file or directory (os error 2)' } };
    live().graphics = { ok: { ...file, options: clone(args.options) } };
    return { ok: null };
  }

  function defaultFixtures(live) {
    return {
      bootstrap: {
        ok: {
          version: '0.1.6',
          settings: settings(),
          accounts: accounts(),
          environments: ['production', 'stablebuild', 'bigfeature', 'dailybuild', 'splitdings'],
          prep: { env: 'production', stage: 'connecting', mirror: null, error: null, canPlay: false },
        },
      },
      open_url: { ok: null },
      save_settings: (args) => ({ ok: args.settings }),
      accounts: { ok: accounts() },
      sign_in: { ok: worlds() },
      sign_out: { ok: null },
      remove_account: (args) => ({ ok: accounts().filter((a) => !(a.env === args.env && a.user === args.user)) }),
      play: { ok: null },
      clients: { ok: [] },
      stop_client: { ok: null },
      restart_client: { ok: null },
      focus_client: { ok: true },
      ping: (args) => ({ ok: args.hosts.map((host, i) => ({ host, ms: 40 + 10 * i, exact: i % 2 === 0 })) }),
      game_settings: { ok: { official: false, here: true, offered: true } },
      import_official_settings: { ok: { settings: true, characters: 2 } },
      import_settings_file: { ok: true },
      export_settings_file: { ok: true },
      dismiss_settings_import: { ok: null },
      graphics: { ok: { options: graphicsOptions(), running: false } },
      set_graphics: (args) => setGraphics(live, args),
      pause: { ok: null },
      resume: { ok: null },
      open_content_folder: { ok: null },
      check_update: { ok: null },
      install_update: { ok: null },
    };
  }

  function install(target, options) {
    const opts = options || {};
    const live = () => fixtures;
    const fixtures = defaultFixtures(live);
    for (const [cmd, spec] of Object.entries(opts.fixtures || {})) {
      fixtures[cmd] = typeof spec === 'function' ? spec : clone(spec);
    }
    const queues = {};
    const held = new Set(opts.hold || []);
    const pending = [];
    const calls = [];
    const windowOps = [];
    const log = [];
    const listeners = {};
    let seq = 0;

    const now = () => Date.now();

    function specFor(cmd, args) {
      if (queues[cmd] && queues[cmd].length > 0) return queues[cmd].shift();
      const f = fixtures[cmd];
      return typeof f === 'function' ? f(args) : f;
    }

    function settle(spec, resolve, reject) {
      if (spec && Object.prototype.hasOwnProperty.call(spec, 'ok')) resolve(clone(spec.ok));
      else if (spec && spec.error) reject(clone(spec.error));
      else if (spec && typeof spec.reject === 'string') reject(spec.reject);
      else if (spec && typeof spec.throw === 'string') reject(new Error(spec.throw));
      else reject('command not found');
    }

    function windowOp(op) {
      return () => {
        windowOps.push({ op, at: now() });
        log.push({ type: 'window', name: op });
        return Promise.resolve();
      };
    }

    const bridge = {
      exposeStore: opts.exposeStore !== false,
      invoke(cmd, args) {
        const entry = { seq: ++seq, cmd, args: clone(args), at: now() };
        calls.push(entry);
        log.push({ type: 'invoke', name: cmd });
        return new Promise((resolve, reject) => {
          if (held.has(cmd)) {
            pending.push({ cmd, args: entry.args, resolve, reject });
            return;
          }
          const spec = specFor(cmd, entry.args);
          Promise.resolve().then(() => settle(spec, resolve, reject));
        });
      },
      listen(event, handler) {
        (listeners[event] = listeners[event] || []).push(handler);
        log.push({ type: 'listen', name: event });
        return Promise.resolve(() => {
          listeners[event] = (listeners[event] || []).filter((h) => h !== handler);
        });
      },
      show: windowOp('show'),
      minimize: windowOp('minimize'),
      close: windowOp('close'),
      startDragging: windowOp('startDragging'),
    };

    const control = {
      calls,
      windowOps,
      log,
      /** Replaces a command's fixture. */
      set(cmd, spec) {
        fixtures[cmd] = spec;
      },
      /** Puts a command's default fixture back. */
      restore(cmd) {
        fixtures[cmd] = defaultFixtures(live)[cmd];
      },
      /** Answers the next calls of a command with these fixtures, in order, then falls back. */
      queue(cmd, ...specs) {
        (queues[cmd] = queues[cmd] || []).push(...specs);
      },
      /** Keeps the answers of later calls of a command until `release`. */
      hold(cmd) {
        held.add(cmd);
      },
      /** Answers every held call of a command (with `spec`, else its fixture) and stops holding it. */
      release(cmd, spec) {
        held.delete(cmd);
        const mine = pending.filter((p) => p.cmd === cmd);
        for (const p of mine) {
          pending.splice(pending.indexOf(p), 1);
          settle(spec || specFor(cmd, p.args), p.resolve, p.reject);
        }
        return mine.length;
      },
      pendingCount(cmd) {
        return pending.filter((p) => p.cmd === cmd).length;
      },
      /** Sends an event to every subscribed handler; answers how many received it. */
      emit(event, payload) {
        const handlers = (listeners[event] || []).slice();
        for (const h of handlers) h({ event, payload: clone(payload) });
        return handlers.length;
      },
      names() {
        return calls.map((c) => c.cmd);
      },
      callsOf(cmd) {
        return calls.filter((c) => c.cmd === cmd);
      },
      clear() {
        calls.length = 0;
        windowOps.length = 0;
        log.length = 0;
      },
    };

    target.__TOVRIN_IPC__ = bridge;
    target.__TOVRIN_MOCK__ = control;
    return control;
  }

  root.tovrinMockIpc = { install, defaultFixtures };
})(globalThis);
