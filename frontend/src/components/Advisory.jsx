import { clock, text } from '../lib/format.js';
import { advisoryConcerns, advisoryLabel } from '../lib/advisory.js';

// One review's advisory verdict in a review row. React renders the model's words as text.
export function AdvisoryCell({ review }) {
  const { label, tone, detail } = advisoryLabel(review);
  if (!label) return <span className="tv-advisory tv-muted" data-testid="advisory-cell">{'\u2014'}</span>;
  return (
    <span className={`tv-advisory ${tone}`} data-testid="advisory-cell" title={detail}>{label}</span>
  );
}

// The advisory reviews of the selected account and strategy: a shadow opinion beside the
// rule-based decision, never an approval.
export function AdvisoryPanel({ status, symbolOf }) {
  const reviews = Array.isArray(status?.reviews) ? status.reviews.slice(0, 12) : [];
  const test = status?.last_connection_test;
  return (
    <section className="tv-panel tv-advisory-panel" aria-label="Advisory reviews">
      <div className="tv-panel-head">
        <h2>Advisory</h2>
        <span className={`tv-chip ${status?.enabled ? 'tv-chip-on' : ''}`}>{status?.enabled ? 'On' : 'Off'}</span>
        <span className={`tv-chip ${status?.configured ? '' : 'tv-chip-warn'}`}>{status?.configured ? text(status?.model) : 'No key'}</span>
      </div>
      <p className="tv-muted">Advisory only — never approves or submits orders.</p>
      {test && typeof test === 'object' ? (
        <p className="tv-muted" data-testid="advisory-test">Last connection test passed at {clock(test.at)}</p>
      ) : null}
      <ul className="tv-list tv-advisory-list">
        {reviews.length === 0 ? <li className="tv-empty">No advisory review yet.</li> : null}
        {reviews.map((review, i) => {
          const concerns = advisoryConcerns(review);
          const { detail } = advisoryLabel(review);
          return (
            <li key={`${review?.id ?? i}`} data-testid="advisory-review">
              <span>{symbolOf ? symbolOf(String(review?.mint ?? '')) : text(review?.mint)}</span>
              <AdvisoryCell review={review} />
              <span className="tv-muted tv-right">{clock(review?.updated_at)}</span>
              {detail ? <span className="tv-wrap tv-advisory-reason" data-testid="advisory-reason">{detail}</span> : null}
              {concerns.length > 0 ? (
                <ul className="tv-advisory-concerns">
                  {concerns.map((c, j) => <li key={j}>{c}</li>)}
                </ul>
              ) : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
