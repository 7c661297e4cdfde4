// One call to the service: the desktop headers with a token, a JSON body, the 25-second
// time-out where asked for, and a ServiceError for every answer that is not 2xx.
import { apiBase } from "./config";
import { ServiceError } from "./types";

export const REQUEST_TIMEOUT_MS = 25_000;
export const TIMEOUT_TEXT = "The server took too long to respond. Check your connection and try again.";

const pad = (n: number) => String(n).padStart(2, "0");

export function desktopHeaders(accessToken: string, now: Date = new Date()): Record<string, string> {
  return {
    Authorization: `Bearer ${accessToken}`,
    "X-Client-Local-Date": `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`,
    "X-Client-Local-Minutes": String(now.getHours() * 60 + now.getMinutes()),
    "X-Client-Timezone-Offset": String(now.getTimezoneOffset()),
  };
}

export interface RequestOptions {
  method?: "GET" | "POST";
  token?: string;
  body?: unknown;
  timeout?: boolean;
}

async function failure(response: Response): Promise<ServiceError> {
  let message = `Request failed (${response.status})`;
  try {
    const body = JSON.parse(await response.text());
    if (body && typeof body.error === "string" && body.error) message = body.error;
  } catch {
    // not JSON: the generic text stands
  }
  return new ServiceError(message, response.status);
}

export async function request<T>(path: string, o: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = o.token ? desktopHeaders(o.token) : {};
  if (o.body !== undefined) headers["Content-Type"] = "application/json";
  const controller = o.timeout ? new AbortController() : undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<never>((_, reject) => {
    if (!controller) return;
    timer = setTimeout(() => {
      controller.abort();
      reject(new ServiceError(TIMEOUT_TEXT, 408));
    }, REQUEST_TIMEOUT_MS);
  });
  const exchange = (async () => {
    const response = await fetch(apiBase() + path, {
      method: o.method ?? "GET",
      headers,
      body: o.body === undefined ? undefined : JSON.stringify(o.body),
      signal: controller?.signal,
    });
    if (!response.ok) throw await failure(response);
    return (await response.json()) as T;
  })();
  try {
    return await (controller ? Promise.race([exchange, timedOut]) : exchange);
  } finally {
    clearTimeout(timer);
    exchange.catch(() => {}); // the loser of the race settles unobserved
  }
}
