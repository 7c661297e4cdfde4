// The secrets check: no access token, refresh token or password may appear in anything
// Korvelle writes — its standard error, or any file under its home, data, config, cache
// or temporary folders — except the one file meant to hold the session.
import { readdirSync, readFileSync, lstatSync } from "node:fs";
import { basename, join } from "node:path";

// The only file that may hold the tokens (owner-only, in the data folder).
export const sessionFileName = "desktop-session.json";

export interface SecretFinding {
  where: string; // a file path, or "stderr of <run>"
  secret: string; // which secret, by name only
}

function* filesUnder(dir: string): Generator<string> {
  let entries: string[];
  try {
    entries = readdirSync(dir);
  } catch {
    return;
  }
  for (const name of entries) {
    const path = join(dir, name);
    let st;
    try {
      st = lstatSync(path);
    } catch {
      continue; // gone meanwhile
    }
    if (st.isDirectory()) yield* filesUnder(path);
    else if (st.isFile()) yield path;
  }
}

// Looks for every secret (given by name) in the texts and in every file under the
// folders; the findings name the place and the secret, never its value.
export function findSecrets(secrets: Record<string, string>, folders: string[], texts: Record<string, string>): SecretFinding[] {
  const found: SecretFinding[] = [];
  const named = Object.entries(secrets).filter(([, value]) => value.length >= 8);
  for (const [where, text] of Object.entries(texts))
    for (const [name, value] of named) if (text.includes(value)) found.push({ where, secret: name });
  for (const folder of folders)
    for (const file of filesUnder(folder)) {
      if (basename(file) === sessionFileName) continue;
      let bytes: Buffer;
      try {
        bytes = readFileSync(file);
      } catch {
        continue;
      }
      for (const [name, value] of named) if (bytes.includes(value)) found.push({ where: file, secret: name });
    }
  return found;
}
