// Loopback fake of the public market-data services the backend discovers and prices tokens
// with, in their wire formats: DexScreener's token feeds, pair search, token lookup and
// token batch endpoint, CoinGecko's markets list, and GeckoTerminal's token pools and one-minute
// candles (served only to a backend pointed at it with TAVRIN_GECKOTERMINAL_URL). Tokens are
// scripted by the test; each token's price follows its `price(ms)` function of the wall clock.
import { createServer } from 'node:http';

export const WSOL = 'So11111111111111111111111111111111111111112';

function decimal(value) {
  return String(Number(value.toPrecision(12)));
}

// One DexScreener pair object for a scripted token at time `now`.
export function dexPair(token, now) {
  const priceUsd = token.price(now);
  return {
    chainId: 'solana',
    dexId: token.dexId ?? 'pumpswap',
    url: `https://dexscreener.com/solana/${token.pair}`,
    pairAddress: token.pair,
    baseToken: { address: token.mint, name: token.name, symbol: token.symbol },
    quoteToken: { address: WSOL, name: 'Wrapped SOL', symbol: 'SOL' },
    priceNative: decimal(priceUsd / 150),
    priceUsd: decimal(priceUsd),
    txns: { m5: { buys: 40, sells: 12 }, h1: { buys: 300, sells: 150 }, h6: { buys: 1200, sells: 600 }, h24: { buys: 3000, sells: 2000 } },
    volume: { h24: 90000, h6: 30000, h1: 8000, m5: 1500 },
    priceChange: { m5: 2.5, h1: 6, h6: 12, h24: 30 },
    liquidity: { usd: token.liquidity ?? 40000, base: 1e8, quote: 90 },
    fdv: token.marketCap ?? 150000,
    marketCap: token.marketCap ?? 150000,
    pairCreatedAt: now - 3600000,
  };
}

function profile(token) {
  return {
    url: `https://dexscreener.com/solana/${token.mint}`,
    chainId: 'solana',
    tokenAddress: token.mint,
    description: 'Scripted test token',
    links: [],
  };
}

// GeckoTerminal's pool object for a token's pair.
function geckoPool(token, now) {
  return {
    id: `solana_${token.pair}`,
    type: 'pool',
    attributes: {
      base_token_price_usd: decimal(token.price(now)), quote_token_price_usd: '150.0', address: token.pair,
      name: `${token.symbol} / SOL`, pool_created_at: new Date(now - 3600000).toISOString(),
      reserve_in_usd: String(token.liquidity ?? 40000),
    },
    relationships: {
      base_token: { data: { id: `solana_${token.mint}`, type: 'token' } },
      quote_token: { data: { id: `solana_${WSOL}`, type: 'token' } },
      dex: { data: { id: token.dexId ?? 'pumpswap', type: 'dex' } },
    },
  };
}

// The completed one-minute candles before `now`, newest first, along the token's price path.
function geckoCandles(token, now, limit) {
  const rows = [];
  const bar = now - (now % 60000);
  for (let i = 1; token && i <= limit; i += 1) {
    const start = bar - i * 60000;
    const open = token.price(start);
    const close = token.price(start + 59999);
    rows.push([start / 1000, open, Math.max(open, close) * 1.001, Math.min(open, close) * 0.999, close, 1200]);
  }
  return {
    data: { id: '00000000-0000-0000-0000-000000000000', type: 'ohlcv_request_response', attributes: { ohlcv_list: rows } },
    meta: {
      base: { address: token?.mint ?? '', name: token?.name ?? '', symbol: token?.symbol ?? '' },
      quote: { address: WSOL, name: 'Wrapped SOL', symbol: 'SOL' },
    },
  };
}

// start({tokens}) -> {url, requests, close()}. `requests` lists every path asked, in order.
export async function startFakeMarket({ tokens }) {
  const requests = [];
  const byMint = new Map(tokens.map((t) => [t.mint, t]));
  const byPair = new Map(tokens.map((t) => [t.pair, t]));
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname + url.search);
    const now = Date.now();
    const json = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    const path = url.pathname;
    if (path === '/token-profiles/latest/v1' || path === '/token-profiles/recent-updates/v1'
        || path === '/token-boosts/latest/v1' || path === '/token-boosts/top/v1') {
      const rows = tokens.map((t) => (path.startsWith('/token-boosts') ? { ...profile(t), amount: 10, totalAmount: 10 } : profile(t)));
      return json(200, rows);
    }
    if (path.startsWith('/tokens/v1/solana/')) {
      const mints = decodeURIComponent(path.slice('/tokens/v1/solana/'.length)).split(',');
      return json(200, mints.filter((m) => byMint.has(m)).map((m) => dexPair(byMint.get(m), now)));
    }
    if (path.startsWith('/latest/dex/tokens/')) {
      const mints = decodeURIComponent(path.slice('/latest/dex/tokens/'.length)).split(',');
      return json(200, { schemaVersion: '1.0.0', pairs: mints.filter((m) => byMint.has(m)).map((m) => dexPair(byMint.get(m), now)) });
    }
    if (path === '/latest/dex/search') {
      return json(200, { schemaVersion: '1.0.0', pairs: tokens.map((t) => dexPair(t, now)) });
    }
    const pools = path.match(/^\/api\/v2\/networks\/solana\/tokens\/([^/]+)\/pools$/);
    if (pools) {
      const token = byMint.get(decodeURIComponent(pools[1]));
      return json(200, { data: token ? [geckoPool(token, now)] : [] });
    }
    const ohlcv = path.match(/^\/api\/v2\/networks\/solana\/pools\/([^/]+)\/ohlcv\/minute$/);
    if (ohlcv) {
      const token = byPair.get(decodeURIComponent(ohlcv[1]));
      const limit = Math.min(1000, Math.max(1, Number(url.searchParams.get('limit')) || 100));
      return json(200, geckoCandles(token, now, limit));
    }
    if (path === '/api/v3/coins/markets') {
      return json(200, [
        { id: 'solana', symbol: 'sol', name: 'Solana', current_price: 150, market_cap: 7e10, market_cap_rank: 5,
          total_volume: 3e9, price_change_percentage_1h_in_currency: 0.1, price_change_percentage_24h_in_currency: 1.2 },
      ]);
    }
    return json(404, { error: 'not found' });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
