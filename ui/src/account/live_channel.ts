// One live channel of change notices from the back end. Any notice leads to a quiet
// reload of the account view (a burst gives one); when the back end cannot be reached
// the channel falls back to polling.
import type { RealtimeChannel } from "@supabase/supabase-js";
import type { Backend } from "../service/backend";

export const NOTICE_DEBOUNCE_MS = 300;
export const RECONNECT_DELAY_MS = 5000;
export const MAX_RECONNECTS = 8;
export const POLL_INTERVAL_MS = 120_000;

export interface ChannelSpec {
  topic: string;
  table: string;
  filter: string;
}

export function accountChannels(profileId: string): ChannelSpec[] {
  return [
    { topic: `desktop-shifts:${profileId}`, table: "shifts", filter: `employee_id=eq.${profileId}` },
    { topic: `desktop-quota:${profileId}`, table: "recordings", filter: `staff_id=eq.${profileId}` },
  ];
}

export interface LiveChannelDeps {
  spec: ChannelSpec;
  backend: () => Promise<Backend | null>;
  // The tokens to join with, never expired ones: the back end client refreshes an
  // expired session by itself, spending the page's refresh token. Null: none now.
  tokens: () => Promise<{ accessToken: string; refreshToken: string } | null>;
  reload: () => void;
  isVisible: () => boolean;
}

export interface LiveChannel {
  readonly subscribed: boolean;
  readonly polling: boolean;
  stop(): void;
}

export function openLiveChannel(deps: LiveChannelDeps): LiveChannel {
  let stopped = false;
  let subscribed = false;
  let noticeTimer: ReturnType<typeof setTimeout> | undefined;
  let reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  let pollTimer: ReturnType<typeof setInterval> | undefined;
  let client: Backend | null = null;
  let channel: RealtimeChannel | null = null;
  // The client keeps a channel under its topic until its leave is answered (or times
  // out); a new channel of the same topic can only be made after that.
  let removing: Promise<unknown> = Promise.resolve();

  const notice = () => {
    if (stopped) return;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(deps.reload, NOTICE_DEBOUNCE_MS);
  };

  const poll = () => {
    if (pollTimer !== undefined || stopped) return;
    pollTimer = setInterval(() => {
      if (deps.isVisible()) deps.reload();
    }, POLL_INTERVAL_MS);
  };

  const stopPolling = () => {
    clearInterval(pollTimer);
    pollTimer = undefined;
  };

  const remove = (ch: RealtimeChannel) => {
    const c = client;
    if (c) removing = Promise.all([removing, c.removeChannel(ch).catch(() => {})]);
  };
  const removeChannel = () => {
    if (channel) remove(channel);
    channel = null;
  };

  const retry = (attempt: number) => {
    if (attempt < MAX_RECONNECTS && !stopped) reconnectTimer = setTimeout(() => void connect(attempt + 1).catch(poll), RECONNECT_DELAY_MS);
    else poll();
  };

  async function connect(attempt: number) {
    if (stopped) return;
    client = await deps.backend().catch(() => null);
    if (stopped) return;
    if (!client) return poll();
    let tokens: { accessToken: string; refreshToken: string } | null;
    try {
      tokens = await deps.tokens();
      if (stopped) return;
      if (!tokens) return retry(attempt);
      const { error } = await client.auth.setSession({ access_token: tokens.accessToken, refresh_token: tokens.refreshToken });
      if (error || stopped) return retry(attempt);
    } catch {
      return retry(attempt);
    }
    await Promise.resolve(client.realtime.setAuth(tokens.accessToken)).catch(() => {});
    removeChannel();
    await removing;
    if (stopped) return;
    let mine: RealtimeChannel;
    try {
      mine = client
        .channel(deps.spec.topic)
        .on("postgres_changes", { event: "*", schema: "public", table: deps.spec.table, filter: deps.spec.filter }, notice);
    } catch {
      return retry(attempt);
    }
    channel = mine;
    mine.subscribe((status) => {
      if (stopped || channel !== mine) return;
      if (status === "SUBSCRIBED") {
        subscribed = true;
        stopPolling();
      } else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT" || status === "CLOSED") {
        subscribed = false;
        // The same channel can report more than one failure; one reconnect each time.
        if (channel === mine) channel = null;
        remove(mine);
        retry(attempt);
      }
    });
  }

  void connect(0).catch(poll);

  return {
    get subscribed() {
      return subscribed;
    },
    get polling() {
      return pollTimer !== undefined;
    },
    stop() {
      stopped = true;
      subscribed = false;
      clearTimeout(noticeTimer);
      clearTimeout(reconnectTimer);
      stopPolling();
      removeChannel();
    },
  };
}
