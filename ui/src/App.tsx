// The interface's root. Its pages arrive with the screens; until then it
// shows the product name so a start of the app is visibly alive.
export const PRODUCT_NAME = 'Zarvik加速器';

export function App() {
  return (
    <main className="shell" data-testid="shell">
      <h1>{PRODUCT_NAME}</h1>
    </main>
  );
}
