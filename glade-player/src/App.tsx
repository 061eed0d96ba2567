// The application frame. The screens are added to it as they are built; until then it shows the
// product's name on the application's background.
export function App() {
  return (
    <div className="app-frame" data-app-ready="">
      <img className="app-frame__logo" src="/favicon.svg" alt="" width={96} height={96} />
      <h1 className="app-frame__title">Harborview</h1>
    </div>
  );
}
