export function HomeScreen() {
  return (
    <div className="flex h-screen items-center justify-center">
      <h1 className="text-2xl font-semibold text-ink">Lexiconhaven</h1>
    </div>
  );
}
