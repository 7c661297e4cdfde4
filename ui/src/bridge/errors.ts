// Native commands reject with whatever the native side answered: usually a text.
// Callers want an Error with a readable message.
export function toError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  let text: string;
  try {
    text = JSON.stringify(reason) ?? String(reason);
  } catch {
    text = String(reason);
  }
  return new Error(text);
}

// The message of a failure when it carries one, else undefined.
export function messageOf(reason: unknown): string | undefined {
  if (reason instanceof Error && reason.message) return reason.message;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    const m = (reason as { message: string }).message;
    return m || undefined;
  }
  return undefined;
}
