// The product mark: a rounded green square with a small monitor, and the name.
function Monitor({ size }: { size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M8 20h8M12 16v4" />
    </svg>
  );
}

// The small inline form, for the main screen's header: the screen's first heading.
export function BrandInline() {
  return (
    <h1 className="brand-inline">
      <span className="brand-inline__mark" aria-hidden="true">
        <Monitor size={16} />
      </span>
      <span className="brand-inline__name">Korvelle</span>
    </h1>
  );
}

export function Brand({ line }: { line?: string }) {
  return (
    <header className="brand">
      <div className="brand__mark" aria-hidden="true">
        <Monitor size={26} />
      </div>
      <h1 className="brand__name">Korvelle</h1>
      {line ? <p className="brand__line">{line}</p> : null}
    </header>
  );
}
